/*
 * Holds three raw string constants that a benchmark serves at "/", "/assets/app.css" and
 * "/assets/app.js". The page starts nearly empty, and the script fills it in on the client, so
 * start-up time includes both parsing and DOM building. The script also leaves a sizable
 * JavaScript heap behind, which shows up in the memory figures. Only the load report couples the
 * page to the harness: whoever serves it must register "/loaded" as a report path. The element ids
 * "pages", "canvas" and "props" are shared between the markup and the script and must stay in
 * step.
 */
#pragma once
// A page shaped like the site builder's editor (toolbar, page list, canvas of
// blocks, property panel, sign-in buttons), served from loopback by the
// benchmarks. Its stylesheet and script are separate requests, as a real
// site's are. When the window's load event fires, the page reports to
// /loaded, so a benchmark learns from outside when the page has loaded.

#include <string_view>

namespace kelto::bench {

// The stylesheet link and the deferred script are separate fetches. The load event waits for both,
// and a deferred script runs before the load event, so the count in the report includes the
// elements the script creates. The body of the POST is that element count as text, which the
// server keeps as the report body. keepalive lets the request finish even if the page is torn down
// right after load.
inline constexpr std::string_view builder_html = R"page(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Kelto Builder</title>
<link rel="stylesheet" href="/assets/app.css">
<script src="/assets/app.js" defer></script>
</head>
<body>
<header class="bar">
  <div class="logo">Kelto</div>
  <nav class="tools">
    <button>Undo</button><button>Redo</button><button>Preview</button><button class="primary">Publish</button>
  </nav>
  <div class="account">
    <button id="signGoogle"><span>Sign in with Google</span></button>
    <button id="btnConnect">Use a connection code</button>
    <a id="connectLink" href="/device?code=ABCD">connect</a>
    <span id="connectWait" hidden>Waiting…</span>
  </div>
</header>
<main class="editor">
  <aside class="pages"><h2>Pages</h2><ul id="pages"></ul></aside>
  <section class="canvas" id="canvas"></section>
  <aside class="props"><h2>Block</h2><form id="props"></form></aside>
</main>
<script>
addEventListener("load", function () {
  fetch("/loaded", { method: "POST", body: String(document.querySelectorAll("*").length), keepalive: true });
});
</script>
</body>
</html>
)page";

// The 52px height of .bar and the calc(100vh - 52px) editor height must agree, or the page
// overflows the window. The .block rules only match elements added by the script.
inline constexpr std::string_view builder_css = R"page(
:root { --fg: #1d2330; --muted: #6b7385; --line: #e3e6ee; --accent: #4b5cf0; --bg: #f6f7fb; }
* { box-sizing: border-box; }
body { margin: 0; font: 14px/1.4 system-ui, sans-serif; color: var(--fg); background: var(--bg); }
.bar { display: flex; align-items: center; gap: 16px; height: 52px; padding: 0 16px; background: #fff;
       border-bottom: 1px solid var(--line); }
.logo { font-weight: 700; font-size: 18px; letter-spacing: .02em; }
.tools { display: flex; gap: 8px; flex: 1; }
button { border: 1px solid var(--line); background: #fff; border-radius: 6px; padding: 6px 12px; cursor: pointer; }
button.primary { background: var(--accent); color: #fff; border-color: var(--accent); }
.account { display: flex; gap: 8px; align-items: center; }
.editor { display: grid; grid-template-columns: 240px 1fr 280px; height: calc(100vh - 52px); }
.pages, .props { background: #fff; overflow: auto; padding: 12px; }
.pages { border-right: 1px solid var(--line); }
.props { border-left: 1px solid var(--line); }
h2 { font-size: 12px; text-transform: uppercase; color: var(--muted); margin: 4px 0 12px; }
ul { list-style: none; margin: 0; padding: 0; }
li { padding: 6px 8px; border-radius: 4px; }
li:nth-child(odd) { background: #fafbfe; }
.canvas { overflow: auto; padding: 24px; display: grid; grid-template-columns: repeat(4, 1fr); gap: 16px;
          align-content: start; }
.block { background: #fff; border: 1px solid var(--line); border-radius: 8px; padding: 12px; min-height: 96px;
         box-shadow: 0 1px 2px rgba(0,0,0,.04); }
.block h3 { margin: 0 0 6px; font-size: 14px; }
.block p { margin: 0; color: var(--muted); font-size: 12px; }
.block svg { width: 100%; height: 40px; }
label { display: block; margin: 8px 0 4px; color: var(--muted); font-size: 12px; }
input, select { width: 100%; padding: 6px 8px; border: 1px solid var(--line); border-radius: 4px; }
)page";

// The whole script is wrapped in a function so its vars stay local. Blocks go into a
// DocumentFragment and are inserted with one append. Kind names cycle by index: block b = 9 uses
// kinds[9 % 8] = "Text" and is headed "Text 10". The 2000-entry state is deep-copied through a
// JSON round trip and stored on window, so it stays reachable and counts toward the web process's
// memory.
inline constexpr std::string_view builder_js = R"page(
"use strict";
(function () {
  var kinds = ["Hero", "Text", "Gallery", "Pricing", "Contact", "Footer", "Team", "Quote"];
  var pages = document.getElementById("pages");
  for (var i = 1; i <= 40; i++) {
    var li = document.createElement("li");
    li.textContent = "Page " + i + (i === 1 ? " (home)" : "");
    pages.appendChild(li);
  }
  var canvas = document.getElementById("canvas");
  var frag = document.createDocumentFragment();
  for (var b = 0; b < 120; b++) {
    var d = document.createElement("div");
    d.className = "block";
    d.innerHTML = "<h3>" + kinds[b % kinds.length] + " " + (b + 1) + "</h3>" +
      "<svg viewBox='0 0 100 20' preserveAspectRatio='none'><rect width='100' height='20' fill='#eef0fb'/>" +
      "<path d='M0 15 L20 8 L40 12 L60 4 L80 10 L100 6' stroke='#4b5cf0' fill='none'/></svg>" +
      "<p>Block " + (b + 1) + " of the page, with some text that wraps onto a second line.</p>";
    frag.appendChild(d);
  }
  canvas.appendChild(frag);
  var props = document.getElementById("props");
  ["Title", "Subtitle", "Link", "Colour", "Spacing", "Alignment"].forEach(function (name) {
    var l = document.createElement("label");
    l.textContent = name;
    var input = document.createElement(name === "Alignment" ? "select" : "input");
    if (name === "Alignment") input.innerHTML = "<option>Left</option><option>Centre</option><option>Right</option>";
    props.appendChild(l);
    props.appendChild(input);
  });
  var state = { blocks: [] };
  for (var k = 0; k < 2000; k++) state.blocks.push({ id: k, kind: kinds[k % kinds.length], props: { x: k, y: k * 2 } });
  window.__builderState = JSON.parse(JSON.stringify(state));
})();
)page";

}  // namespace kelto::bench
