// Light and dark theme: the stored choice, else the browser's preference. Runs again after every
// htmx swap and settle, since a swapped page brings a new switch. The template
// "scripts/theme-toggle.js" is this script inline, with `say` writing its progress to the console.
(function () {
  var say = function () {};
  function setupTheme() {
    var toggle = document.querySelector(".theme-controller");
    if (!toggle) {
      say("Theme: no switch on this page");
      return;
    }
    var stored = null;
    try {
      stored = localStorage.getItem("theme");
    } catch (e) {}
    var prefersDark = window.matchMedia && window.matchMedia("(prefers-color-scheme: dark)").matches;
    var theme = stored || (prefersDark ? "dark" : "light");
    say("Theme: applying " + theme + (stored ? " (stored)" : " (browser preference)"));
    document.documentElement.setAttribute("data-theme", theme);
    toggle.checked = theme === "dark";
    if (toggle.dataset.themeBound) return;
    toggle.dataset.themeBound = "true";
    toggle.addEventListener("change", function () {
      var chosen = toggle.checked ? "dark" : "light";
      say("Theme: switched to " + chosen);
      document.documentElement.setAttribute("data-theme", chosen);
      try {
        localStorage.setItem("theme", chosen);
      } catch (e) {}
    });
  }
  document.addEventListener("DOMContentLoaded", setupTheme);
  document.addEventListener("htmx:afterSwap", setupTheme);
  document.addEventListener("htmx:afterSettle", setupTheme);
})();
