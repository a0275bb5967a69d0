// Measures the document and, with `withElements`, every element below the
// body, in document order, in one call. A function expression: evaluate it
// called, "(...)(true)". Returns a JSON value, or null when the document has
// no body or root element. The measured elements are kept in the calling
// world (an isolated one, out of the page's reach) for SetAttributes, so
// that attributes go onto exactly the elements measured, whatever the page
// changes in between.
//   document: {rootScrollLeft, rootScrollTop, bodyScrollLeft, bodyScrollTop,
//              rootClientLeft, rootClientTop, bodyScrollWidth,
//              bodyScrollHeight, rootScrollWidth, rootScrollHeight,
//              elements: [element, ...]}
//   element:  [tagName, offsetWidth, offsetHeight, inline display,
//              computed display, has parentElement, has offsetParent,
//              box left, box top]
(function (withElements) {
  var body = document.body, root = document.documentElement;
  if (!body || !root) return null;
  var all = withElements ? body.getElementsByTagName('*') : [];
  var elements = [];
  var measured = [];
  for (var i = 0; i < all.length; ++i) {
    var e = all[i];
    measured.push(e);
    var box = e.getBoundingClientRect();
    var computed = window.getComputedStyle(e);
    elements.push([e.tagName, e.offsetWidth, e.offsetHeight, e.style ? e.style.display : '',
                   computed ? computed.display : '', !!e.parentElement, !!e.offsetParent, box.left, box.top]);
  }
  if (withElements) window.kuvoMeasuredElements = measured;
  return {rootScrollLeft: root.scrollLeft, rootScrollTop: root.scrollTop, bodyScrollLeft: body.scrollLeft,
          bodyScrollTop: body.scrollTop, rootClientLeft: root.clientLeft, rootClientTop: root.clientTop,
          bodyScrollWidth: body.scrollWidth, bodyScrollHeight: body.scrollHeight,
          rootScrollWidth: root.scrollWidth, rootScrollHeight: root.scrollHeight, elements: elements};
})
