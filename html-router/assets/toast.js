// Toast notifications: show_toast(description, type, title) for page code, and the "toast"
// event that htmx raises from an HX-Trigger header. Texts are always set as plain text.
document.addEventListener("DOMContentLoaded", function () {
  window.show_toast = function (description, type, title) {
    type = type || "info";
    var container = document.getElementById("toast-container");
    if (!container) {
      console.error("Toast container not found!");
      return;
    }
    var toast = document.createElement("div");
    toast.classList.add("alert", "toast-alert", "alert-" + type);
    toast.style.opacity = "1";
    toast.style.transition = "opacity 0.5s ease-out";
    if (title) {
      var heading = document.createElement("div");
      heading.className = "toast-alert-title";
      heading.textContent = title;
      toast.appendChild(heading);
    }
    var body = document.createElement(title ? "div" : "span");
    body.textContent = description;
    toast.appendChild(body);
    container.appendChild(toast);
    setTimeout(function () {
      toast.style.opacity = "0";
      setTimeout(function () {
        toast.remove();
      }, 500);
    }, 3000);
  };

  document.body.addEventListener("toast", function (event) {
    var detail = event.detail || {};
    if (detail.description) {
      window.show_toast(detail.description, detail.type || "info", detail.title || null);
    } else {
      console.warn("Received toast event without detail.description", detail);
      window.show_toast("An event occurred, but details are missing.", "warning");
    }
  });

  // A new request makes the old messages stale.
  document.body.addEventListener("htmx:beforeRequest", function () {
    var container = document.getElementById("toast-container");
    if (container) container.replaceChildren();
  });
});
