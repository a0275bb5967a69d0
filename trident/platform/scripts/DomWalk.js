// Reads the document body's subtree in one call, as the platform's DOM
// interfaces would show it node by node. Evaluated in the page; returns a
// JSON value, or null when the document has no body.
//   node:    {t: nodeType, v: nodeValue (string or null)}
//   element: also n: nodeName, s: scopeName ("HTML" or the prefix),
//            a: [[name, value, specified], ...] with typed values (numbers
//               for the integer attributes, booleans for the flag ones,
//               strings otherwise), css: inline style text (null when
//               there is none),
//            h: inner HTML (script and noscript only; their children are
//               not listed), c: child nodes
(function () {
  var INTEGERS = {tabindex: 'tabIndex', colspan: 'colSpan', rowspan: 'rowSpan', maxlength: 'maxLength', size: 'size'};
  var FLAGS = {checked: 'checked', disabled: 'disabled', readonly: 'readOnly', selected: 'selected',
               multiple: 'multiple'};
  // Attributes the platform lists although the page did not set them.
  var IMPLIED = {input: ['value'], option: ['value'], area: ['shape', 'coords']};

  function typed(element, name, text) {
    if (INTEGERS.hasOwnProperty(name)) {
      var number = element[INTEGERS[name]];
      if (typeof number === 'number') return number;
      var parsed = parseInt(text, 10);
      return isNaN(parsed) ? text : parsed;
    }
    if (FLAGS.hasOwnProperty(name)) {
      var flag = element[FLAGS[name]];
      return typeof flag === 'boolean' ? flag : true;
    }
    return text;
  }

  function attributes(element, tag) {
    var list = [];
    for (var i = 0; i < element.attributes.length; ++i) {
      var attribute = element.attributes[i];
      var name = attribute.name.toLowerCase();
      list.push([attribute.name, typed(element, name, attribute.value), true]);
    }
    var implied = IMPLIED[tag] || [];
    for (var k = 0; k < implied.length; ++k) {
      if (!element.hasAttribute(implied[k])) {
        var value = element[implied[k]];
        list.push([implied[k], value === undefined || value === null ? null : String(value), false]);
      }
    }
    return list;
  }

  function walk(node) {
    var out = {t: node.nodeType, v: node.nodeValue};
    if (node.nodeType !== 1) return out;
    var tag = node.localName ? node.localName.toLowerCase() : '';
    // A prefixed element (an XML page's) is named without its prefix, which
    // is its scope, as the platform separates the two.
    out.n = node.prefix ? node.localName : node.nodeName;
    out.s = node.prefix ? node.prefix : 'HTML';
    out.a = attributes(node, tag);
    // An element without inline style has no style text.
    out.css = node.style && node.style.cssText ? node.style.cssText : null;
    if (tag === 'script' || tag === 'noscript') {
      out.h = node.innerHTML;
      out.c = [];
      out.k = node.hasChildNodes();
      return out;
    }
    out.c = [];
    for (var child = node.firstChild; child; child = child.nextSibling) out.c.push(walk(child));
    return out;
  }

  return document.body ? walk(document.body) : null;
})()
