// Light and dark theme: the stored choice, else the browser's preference. Runs again after every
// htmx swap and settle, since a swapped page brings a new switch.
(function () {
  function setupTheme() {
    var toggle = document.querySelector(".theme-controller");
    if (!toggle) return;
    var stored = null;
    try {
      stored = localStorage.getItem("theme");
    } catch (e) {}
    var prefersDark = window.matchMedia && window.matchMedia("(prefers-color-scheme: dark)").matches;
    var theme = stored || (prefersDark ? "dark" : "light");
    document.documentElement.setAttribute("data-theme", theme);
    toggle.checked = theme === "dark";
    if (toggle.dataset.themeBound) return;
    toggle.dataset.themeBound = "true";
    toggle.addEventListener("change", function () {
      var chosen = toggle.checked ? "dark" : "light";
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
