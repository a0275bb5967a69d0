/*
 * Region script, run inside the loaded page when a request sets the
 * "coordinate" option. It writes the box of every visible element below the
 * body into the element's "region" attribute, as "top,right,bottom,left" in
 * the page's CSS pixels, and gives the body "0,<width>,<height>,0". The
 * attributes stay in the live page, so the content taken afterwards carries
 * them.
 *
 * The box is the element's client rectangle (viewport-relative) plus the
 * element's own scroll offsets; the host grows the viewport to the whole
 * document before this runs, so for an unscrolled page the numbers are
 * document coordinates.
 *
 * This runs in the page's world, whose scripts may have replaced
 * Element.prototype.getBoundingClientRect: the box is read with the method
 * of a fresh frame's world (a hidden frame added to the root element while
 * the script runs), called through that world's Function.prototype.call.
 * Without such a frame the element's own method is used.
 *
 * The working variables are the page globals a to l (they stay in the page):
 *   a  document.body
 *   b  all elements below the body, in document order
 *   c  index into b
 *   d  the current element
 *   e  its client rectangle
 *   f  left, g  top, h  right, i  bottom
 *   j  the region text
 *   k  the hidden frame, or null
 *   l  the fresh world's getBoundingClientRect, or null
 *
 * A document without a body makes the script fail; the host ignores that.
 * ES5 only: this runs in the engine's JavaScriptCore.
 */
var a, b, c, d, e, f, g, h, i, j, k, l;

k = null;
l = null;
try {
  k = document.createElement("iframe");
  k.style.display = "none";
  document.documentElement.appendChild(k);
  l = k.contentWindow.Element.prototype.getBoundingClientRect;
} catch (x) {
  l = null;
}

try {
  a = document.body;
  b = a.getElementsByTagName("*");
  for (c = 0; c < b.length; c++) {
    d = b[c];

    // Nothing to mark for an element without a box.
    if (d.offsetWidth <= 0 && d.offsetHeight <= 0) {
      continue;
    }
    // Detached, not laid out relative to anything (hidden by an ancestor,
    // fixed to the viewport), or hidden by its own inline style.
    if (d !== a &&
        (!d.parentNode || d.offsetParent === null || d.style.display === "none")) {
      continue;
    }

    e = l ? l.call(d) : d.getBoundingClientRect();
    f = Math.round(e.left + d.scrollLeft);
    g = Math.round(e.top + d.scrollTop);
    h = f + d.offsetWidth;
    i = g + d.offsetHeight;

    if (g !== 0 || h !== 0 || i !== 0 || f !== 0) {
      j = g + "," + h + "," + i + "," + f;
      d.setAttribute("region", j);
    }
  }

  // The body always covers its own box from the origin.
  j = "0," + a.offsetWidth + "," + a.offsetHeight + ",0";
  a.setAttribute("region", j);
} finally {
  // The frame goes on every path, so that the document is left as it was.
  if (k && k.parentNode) {
    k.parentNode.removeChild(k);
  }
}
j;
