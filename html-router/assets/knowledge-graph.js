// The interactive knowledge graph: a force layout of the user's entities and relationships, drawn
// with D3 into #knowledge-graph. D3 is loaded only on pages that show the graph.
(function () {
  var NODE_COLOURS = ["#60A5FA", "#34D399", "#F59E0B", "#A78BFA", "#F472B6", "#F87171", "#22D3EE", "#84CC16", "#FB7185"];
  var LINK_COLOURS = ["#94A3B8", "#A3A3A3", "#9CA3AF", "#C084FC", "#FDA4AF", "#FCA5A5", "#67E8F9", "#A3E635", "#FDBA74"];
  var NODE_DEFAULT = "#94A3B8";
  var LINK_DEFAULT = "#CBD5E1";
  var SVG_NS = "http://www.w3.org/2000/svg";

  var d3Loading = null;

  function loadD3() {
    if (window.d3) return Promise.resolve(window.d3);
    if (!d3Loading) {
      d3Loading = new Promise(function (resolve, reject) {
        var script = document.createElement("script");
        script.src = "/assets/d3.min.js";
        script.async = true;
        script.onload = function () {
          window.d3 ? resolve(window.d3) : reject(new Error("d3 missing after load"));
        };
        script.onerror = function () {
          reject(new Error("d3 failed to load"));
        };
        document.head.appendChild(script);
      }).catch(function (error) {
        // A later drawing may try again.
        d3Loading = null;
        throw error;
      });
    }
    return d3Loading;
  }

  function appendAlert(container, text) {
    var alert = document.createElement("div");
    alert.className = "alert alert-error";
    alert.textContent = text;
    container.appendChild(alert);
  }

  function colourScale(values, palette) {
    var map = new Map();
    values.forEach(function (value) {
      if (value && !map.has(value)) map.set(value, palette[map.size % palette.length]);
    });
    return map;
  }

  function nodeRadius(node) {
    var degree = Number(node.degree);
    if (!isFinite(degree) || degree < 0) degree = 0;
    return Math.max(6, Math.min(24, 6 + 3 * Math.sqrt(degree)));
  }

  function markerId(type) {
    return "arrow-" + String(type || "rel").replace(/[^A-Za-z0-9_-]/g, "_");
  }

  // Arrow heads live in one hidden SVG of the page, so a redrawn graph reuses them.
  function ensureMarker(type, colour) {
    var id = markerId(type);
    if (document.getElementById(id)) return id;
    var holder = document.getElementById("kg-markers");
    if (!holder) {
      holder = document.createElementNS(SVG_NS, "svg");
      holder.setAttribute("id", "kg-markers");
      holder.setAttribute("width", "0");
      holder.setAttribute("height", "0");
      holder.setAttribute("aria-hidden", "true");
      holder.style.position = "absolute";
      holder.appendChild(document.createElementNS(SVG_NS, "defs"));
      document.body.appendChild(holder);
    }
    var marker = document.createElementNS(SVG_NS, "marker");
    marker.setAttribute("id", id);
    marker.setAttribute("viewBox", "0 -5 10 10");
    marker.setAttribute("refX", "16");
    marker.setAttribute("refY", "0");
    marker.setAttribute("markerWidth", "6");
    marker.setAttribute("markerHeight", "6");
    marker.setAttribute("orient", "auto");
    var head = document.createElementNS(SVG_NS, "path");
    head.setAttribute("d", "M0,-5L10,0L0,5");
    head.setAttribute("fill", colour);
    marker.appendChild(head);
    holder.firstChild.appendChild(marker);
    return id;
  }

  function graphUrl(element) {
    var params = new URLSearchParams();
    var entityType = element.getAttribute("data-entity-type") || "";
    var category = element.getAttribute("data-content-category") || "";
    if (entityType) params.set("entity_type", entityType);
    if (category) params.set("content_category", category);
    var query = params.toString();
    return "/knowledge/graph.json" + (query ? "?" + query : "");
  }

  function button(label, extraClass) {
    var b = document.createElement("button");
    b.type = "button";
    b.className = "nb-btn btn-xs" + (extraClass ? " " + extraClass : "");
    b.textContent = label;
    return b;
  }

  function setToggle(b, on) {
    b.setAttribute("aria-pressed", on ? "true" : "false");
    b.classList.toggle("kg-toggle-active", on);
  }

  function legendCard(title, entries) {
    if (!entries.length) return null;
    var card = document.createElement("div");
    card.className = "nb-card kg-legend-card";
    var heading = document.createElement("div");
    heading.className = "kg-legend-title";
    heading.textContent = title;
    card.appendChild(heading);
    entries.forEach(function (entry) {
      var row = document.createElement("div");
      row.className = "kg-legend-row";
      var swatch = document.createElement("span");
      swatch.className = "kg-legend-swatch";
      swatch.style.width = "12px";
      swatch.style.height = "12px";
      swatch.style.border = "1px solid #000";
      swatch.style.background = entry[1];
      var name = document.createElement("span");
      name.textContent = entry[0] || "—";
      row.appendChild(swatch);
      row.appendChild(name);
      card.appendChild(row);
    });
    return card;
  }

  function draw(d3, element, data) {
    var width = element.clientWidth || 800;
    var height = element.clientHeight || 600;
    var nodes = (data.nodes || []).map(function (n) {
      return Object.assign({}, n);
    });
    var links = (data.links || []).map(function (l) {
      return Object.assign({}, l);
    });

    var nodeColours = colourScale(nodes.map(function (n) { return n.entity_type; }), NODE_COLOURS);
    var linkColours = colourScale(links.map(function (l) { return l.relationship_type; }), LINK_COLOURS);
    var nodeColour = function (n) { return nodeColours.get(n.entity_type) || NODE_DEFAULT; };
    var linkColour = function (l) { return linkColours.get(l.relationship_type) || LINK_DEFAULT; };

    var svg = d3.select(element).append("svg").attr("width", width).attr("height", height).attr("class", "kg-svg");
    var world = svg.append("g");
    var zoom = d3.zoom().scaleExtent([0.25, 5]).on("zoom", function (event) {
      world.attr("transform", event.transform);
    });
    svg.call(zoom);

    var center = d3.forceCenter(width / 2, height / 2);
    var forceX = d3.forceX(width / 2).strength(0.02);
    var forceY = d3.forceY(height / 2).strength(0.02);
    var simulation = d3.forceSimulation(nodes)
      .force("link", d3.forceLink(links).id(function (n) { return n.id; }).distance(70).strength(0.5))
      .force("charge", d3.forceManyBody().strength(-220))
      .force("center", center)
      .force("collide", d3.forceCollide().radius(function (n) { return nodeRadius(n) + 6; }))
      .force("x", forceX)
      .force("y", forceY);
    element._kgSimulation = simulation;

    var link = world.append("g").attr("class", "kg-links").selectAll("path").data(links).join("path")
      .attr("fill", "none")
      .attr("stroke", linkColour)
      .attr("stroke-width", 1.5)
      .attr("stroke-opacity", 0.7)
      .attr("marker-end", function (l) { return "url(#" + ensureMarker(l.relationship_type, linkColour(l)) + ")"; });

    var linkLabel = world.append("g").attr("class", "kg-link-labels").selectAll("text").data(links).join("text")
      .attr("font-size", 9)
      .attr("fill", "#475569")
      .attr("opacity", 0.7)
      .attr("text-anchor", "middle")
      .text(function (l) { return l.relationship_type || ""; });

    var node = world.append("g").attr("class", "kg-nodes").selectAll("circle").data(nodes).join("circle")
      .attr("r", nodeRadius)
      .attr("fill", nodeColour)
      .attr("stroke", "#fff")
      .attr("stroke-width", 1.5)
      .style("cursor", "pointer");
    node.append("title").text(function (n) {
      return [n.name, n.entity_type, "deg " + (n.degree || 0)].join(" • ");
    });

    var nodeLabel = world.append("g").attr("class", "kg-node-labels").selectAll("text").data(nodes).join("text")
      .attr("font-size", 11)
      .attr("fill", "#111827")
      .attr("stroke", "#fff")
      .attr("stroke-width", 3)
      .attr("paint-order", "stroke")
      .attr("pointer-events", "none")
      .text(function (n) { return n.name || ""; });

    // Who touches whom, for the hover highlight.
    var neighbours = new Map();
    nodes.forEach(function (n) { neighbours.set(n.id, new Set()); });
    links.forEach(function (l) {
      var s = typeof l.source === "object" ? l.source.id : l.source;
      var t = typeof l.target === "object" ? l.target.id : l.target;
      if (neighbours.has(s)) neighbours.get(s).add(t);
      if (neighbours.has(t)) neighbours.get(t).add(s);
    });
    var linkEnds = function (l) { return [l.source.id, l.target.id]; };

    function resetHighlight() {
      node.attr("opacity", 1);
      nodeLabel.attr("opacity", 1);
      link.attr("stroke-opacity", 0.7);
      linkLabel.attr("opacity", 0.7);
    }

    node.on("mouseover", function (event, focus) {
      var near = neighbours.get(focus.id) || new Set();
      var kept = function (n) { return n.id === focus.id || near.has(n.id); };
      node.attr("opacity", function (n) { return kept(n) ? 1 : 0.15; });
      nodeLabel.attr("opacity", function (n) { return kept(n) ? 1 : 0.15; });
      link.attr("stroke-opacity", function (l) {
        var ends = linkEnds(l);
        var touches = ends[0] === focus.id || ends[1] === focus.id;
        return touches || (near.has(ends[0]) && near.has(ends[1])) ? 0.9 : 0.05;
      });
      linkLabel.attr("opacity", function (l) {
        var ends = linkEnds(l);
        return ends[0] === focus.id || ends[1] === focus.id ? 0.9 : 0.05;
      });
    }).on("mouseout", resetHighlight);

    node.on("click", function (event, n) {
      if (event.defaultPrevented) return;  // the end of a drag
      if (this.hasAttribute("data-pinned")) {
        this.removeAttribute("data-pinned");
        n.fx = null;
        n.fy = null;
      } else {
        this.setAttribute("data-pinned", "true");
        n.fx = n.x;
        n.fy = n.y;
      }
      simulation.alpha(0.3).restart();
    });

    node.call(d3.drag()
      .on("start", function (event, n) {
        if (!event.active) simulation.alphaTarget(0.3).restart();
        n.fx = n.x;
        n.fy = n.y;
      })
      .on("drag", function (event, n) {
        n.fx = event.x;
        n.fy = event.y;
        this.setAttribute("data-pinned", "true");
      })
      .on("end", function (event) {
        if (!event.active) simulation.alphaTarget(0);
      }));

    simulation.on("tick", function () {
      link.attr("d", function (l) {
        var sx = l.source.x, sy = l.source.y, tx = l.target.x, ty = l.target.y;
        var dx = tx - sx, dy = ty - sy;
        var length = Math.sqrt(dx * dx + dy * dy) || 1;
        var cx = (sx + tx) / 2 - (dy / length) * 20;
        var cy = (sy + ty) / 2 + (dx / length) * 20;
        return "M" + sx + "," + sy + "Q" + cx + "," + cy + " " + tx + "," + ty;
      });
      linkLabel
        .attr("x", function (l) { return (l.source.x + l.target.x) / 2; })
        .attr("y", function (l) { return (l.source.y + l.target.y) / 2; });
      node.attr("cx", function (n) { return n.x; }).attr("cy", function (n) { return n.y; });
      nodeLabel
        .attr("x", function (n) { return n.x + nodeRadius(n) + 6; })
        .attr("y", function (n) { return n.y + 4; });
    });

    // Controls laid over the drawing.
    var overlay = document.createElement("div");
    overlay.className = "kg-overlay";
    var searchRow = document.createElement("div");
    searchRow.className = "kg-overlay-row";
    var input = document.createElement("input");
    input.type = "text";
    input.placeholder = "Search nodes…";
    input.className = "nb-input kg-search-input";
    var go = button("Go");
    searchRow.appendChild(input);
    searchRow.appendChild(go);
    var toggleRow = document.createElement("div");
    toggleRow.className = "kg-overlay-row";
    var names = button("Names");
    var labels = button("Labels");
    var centre = button("Center");
    setToggle(names, true);
    setToggle(labels, true);
    toggleRow.appendChild(names);
    toggleRow.appendChild(labels);
    toggleRow.appendChild(centre);
    overlay.appendChild(searchRow);
    overlay.appendChild(toggleRow);
    element.appendChild(overlay);

    names.addEventListener("click", function () {
      var on = names.getAttribute("aria-pressed") !== "true";
      setToggle(names, on);
      nodeLabel.style("display", on ? null : "none");
    });
    labels.addEventListener("click", function () {
      var on = labels.getAttribute("aria-pressed") !== "true";
      setToggle(labels, on);
      linkLabel.style("display", on ? null : "none");
    });
    centre.addEventListener("click", function () {
      svg.transition().duration(250).call(zoom.transform, d3.zoomIdentity);
    });

    function search() {
      var text = input.value.trim().toLowerCase();
      if (!text) return;
      var found = nodes.find(function (n) { return String(n.name || "").toLowerCase().indexOf(text) !== -1; });
      if (!found) return;
      node.classed("kg-highlight", function (n) { return n === found; })
        .attr("stroke", function (n) { return n === found ? "#111827" : "#fff"; })
        .attr("stroke-width", function (n) { return n === found ? 3 : 1.5; });
      var w = Number(svg.attr("width")), h = Number(svg.attr("height"));
      var target = d3.zoomIdentity.translate(w / 2 - 1.5 * found.x, h / 2 - 1.5 * found.y).scale(1.5);
      svg.transition().duration(350).call(zoom.transform, target);
    }
    go.addEventListener("click", search);
    input.addEventListener("keydown", function (event) {
      if (event.key === "Enter") {
        event.preventDefault();
        search();
      }
    });

    var legend = document.createElement("div");
    legend.className = "kg-legend";
    var typeCard = legendCard("Entity Type", Array.from(nodeColours.entries()));
    var relationCard = legendCard("Relationship", Array.from(linkColours.entries()));
    if (typeCard) legend.appendChild(typeCard);
    if (relationCard) legend.appendChild(relationCard);
    if (legend.childNodes.length) element.appendChild(legend);

    if (window.ResizeObserver) {
      var observer = new ResizeObserver(function () {
        var w = element.clientWidth || 800;
        var h = element.clientHeight || 600;
        svg.attr("width", w).attr("height", h);
        center.x(w / 2).y(h / 2);
        forceX.x(w / 2);
        forceY.y(h / 2);
        simulation.alpha(0.3).restart();
      });
      observer.observe(element);
      element._kgObserver = observer;
    }
  }

  function render(element) {
    return loadD3().then(
      function (d3) {
        if (element._kgSimulation) element._kgSimulation.stop();
        if (element._kgObserver) element._kgObserver.disconnect();
        element.replaceChildren();
        return fetch(graphUrl(element), { headers: { Accept: "application/json" } })
          .then(function (response) {
            if (!response.ok) throw new Error("status " + response.status);
            return response.json();
          })
          .then(
            function (data) {
              draw(d3, element, data || {});
            },
            function () {
              appendAlert(element, "Unable to load graph data.");
            }
          );
      },
      function () {
        appendAlert(element, "Unable to load graph library (D3).");
      }
    ).catch(function (error) {
      console.error("Knowledge graph failed", error);
    });
  }

  function findGraph(root) {
    if (root && root.id === "knowledge-graph") return root;
    if (root && root.querySelector) {
      var inside = root.querySelector("#knowledge-graph");
      if (inside) return inside;
    }
    return document.getElementById("knowledge-graph");
  }

  window.renderKnowledgeGraph = function () {
    var element = document.getElementById("knowledge-graph");
    if (element) render(element);
  };

  document.addEventListener("DOMContentLoaded", function () {
    var element = document.getElementById("knowledge-graph");
    if (element) render(element);
    document.body.addEventListener("htmx:afterSettle", function (event) {
      var element = findGraph(event.detail && event.detail.elt);
      if (element) render(element);
    });
  });
})();
