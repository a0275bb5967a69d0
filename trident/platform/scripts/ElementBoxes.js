// Measures the document and, with `withElements`, every element below the
// body, in document order, in one call. A function expression: evaluate it
// called, "(...)(true)". Returns a JSON value, or null when the document has
// no body or root element.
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
  for (var i = 0; i < all.length; ++i) {
    var e = all[i];
    var box = e.getBoundingClientRect();
    var computed = window.getComputedStyle(e);
    elements.push([e.tagName, e.offsetWidth, e.offsetHeight, e.style ? e.style.display : '',
                   computed ? computed.display : '', !!e.parentElement, !!e.offsetParent, box.left, box.top]);
  }
  return {rootScrollLeft: root.scrollLeft, rootScrollTop: root.scrollTop, bodyScrollLeft: body.scrollLeft,
          bodyScrollTop: body.scrollTop, rootClientLeft: root.clientLeft, rootClientTop: root.clientTop,
          bodyScrollWidth: body.scrollWidth, bodyScrollHeight: body.scrollHeight,
          rootScrollWidth: root.scrollWidth, rootScrollHeight: root.scrollHeight, elements: elements};
})
