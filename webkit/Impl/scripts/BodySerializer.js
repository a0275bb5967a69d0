/*
 * Body serializer, run inside the loaded page when a request sets the "vorn"
 * option. Its value is a cleaned, XML-like serialization of document.body:
 * scripts, comments, style sheets, links and noscript blocks are dropped,
 * white space between tags is removed, and only the attributes that the
 * markup specified are kept (plus input/option values and area shapes).
 *
 * The host evaluates this text in the main frame and reads the value of the
 * last expression, the global "html". Globals left in the page:
 *   Tervallis        { browser: { msie: false }, VornBodySerializer: ... }
 *                    (replaces any page global of that name)
 *   XMLWriterStrImpl the string writer
 *   html             the result text
 *
 * Side effect: every script element and every comment node is removed from
 * the live document before the body is serialized; the page stays that way.
 *
 * ES5 only: this runs in the engine's JavaScriptCore.
 */

/*
 * XMLWriterStrImpl: appends markup to a string.
 *
 * State:
 *   str          the text written so far
 *   tags         names of the open elements, innermost last
 *   inAttr       true while the last start tag still takes attributes (its
 *                ">" has not been written yet)
 *   count        items written so far: start tags, texts, CDATA sections and
 *                comments
 *   elementCount value of count right after the last start tag; equal to
 *                count as long as nothing was written inside that element
 *   indentation, indentChar, indent
 *                layout settings; with indentation 0 (the only setting used)
 *                the writer adds no line breaks and no indentation at all
 */
function XMLWriterStrImpl() {
  this.str = "";
  this.tags = [];
  this.inAttr = false;
  this.count = 0;
  this.elementCount = 0;
  this.indentation = 0;
  this.indentChar = " ";
  this.indent = null;
}

// The four characters that are escaped, and their entities. Everything else
// (the apostrophe, non-ASCII text) is written as it is.
XMLWriterStrImpl.ENTITIES = {
  "<": "&lt;",
  ">": "&gt;",
  "&": "&amp;",
  "\"": "&quot;"
};

// Escapes in a single pass, so that the "&" of an entity just written is
// never escaped a second time.
XMLWriterStrImpl.prototype.entityify = function (text) {
  return String(text).replace(/[<>&"]/g, function (c) {
    return XMLWriterStrImpl.ENTITIES[c];
  });
};

// Closes a pending start tag. With selfClose, an element that received no
// content since its start tag is closed as " />" and the answer is false
// (no end tag needed); otherwise ">" is written and the answer is true.
// Without a pending start tag nothing is written and the answer is false.
XMLWriterStrImpl.prototype._writeAttributesEnd = function (selfClose) {
  if (!this.inAttr) {
    return false;
  }
  this.inAttr = false;
  if (selfClose && this.elementCount === this.count) {
    this.str += " />";
    return false;
  }
  this.str += ">";
  return true;
};

// The open tags are kept with index operations only: this runs in the
// page's world, whose scripts may have replaced Array.prototype.push and pop.
XMLWriterStrImpl.prototype._pushTag = function (name) {
  this.tags[this.tags.length] = name;
};

XMLWriterStrImpl.prototype._popTag = function () {
  var name = this.tags[this.tags.length - 1];
  this.tags.length = this.tags.length - 1;
  return name;
};

XMLWriterStrImpl.prototype.reset = function () {
  this.str = "";
  this.tags = [];
  this.inAttr = false;
  this.count = 0;
  this.elementCount = 0;
};

XMLWriterStrImpl.prototype.writeStartElement = function (name) {
  this._writeAttributesEnd();
  this.str += "<" + name;
  this._pushTag(name);
  this.inAttr = true;
  this.count++;
  this.elementCount = this.count;
};

// Written while the start tag is still open; the serializer only calls it
// straight after writeStartElement.
XMLWriterStrImpl.prototype.writeAttribute = function (name, value) {
  this.str += " " + this.entityify(name) + "=\"" + this.entityify(value) + "\"";
};

// Ends the innermost element: " />" when nothing was written inside it,
// otherwise a separate end tag.
XMLWriterStrImpl.prototype.writeEndElement = function () {
  if (this.tags.length === 0) {
    return;
  }
  var name = this._popTag();
  if (this._writeAttributesEnd(true)) {
    this.str += "</" + name + ">";
  }
};

// Ends the innermost element with a separate end tag, even when it is empty.
XMLWriterStrImpl.prototype.writeFullEndElement = function () {
  if (this.tags.length === 0) {
    return;
  }
  this._writeAttributesEnd();
  this.str += "</" + this._popTag() + ">";
};

XMLWriterStrImpl.prototype.writeText = function (text) {
  this._writeAttributesEnd();
  this.str += this.entityify(text);
  this.count++;
};

// CDATA and comment texts are written unescaped.
XMLWriterStrImpl.prototype.writeCDATA = function (text) {
  this._writeAttributesEnd();
  this.str += "<![CDATA[" + text + "]]>";
  this.count++;
};

XMLWriterStrImpl.prototype.writeComment = function (text) {
  this._writeAttributesEnd();
  this.str += "<!-- " + text + "-->";
  this.count++;
};

XMLWriterStrImpl.prototype.getValue = function () {
  return this.str;
};

// Always a fresh object: a page global of the same name must not change how
// this serializer behaves.
var Tervallis = {
  browser: {
    // Always false here: the mshtml host has its own serializer. The msie
    // branches below mirror its tag-name, scope and style rules.
    msie: false
  }
};

Tervallis.VornBodySerializer = function () {
  this.verbose = false;       // when true, errors inside an element are rethrown
  this.stripComments = false; // comments are removed from the DOM beforehand
  this.stripScripts = false;  // script elements are removed from the DOM beforehand
  this.writer = new XMLWriterStrImpl();
};

// Elements that always get a separate end tag, even when they are empty.
// Any other element without child nodes is written self-closed (" />").
Tervallis.VornBodySerializer.prototype._closingTags = (function () {
  var names = [
    "a", "abbr", "acronym", "address", "applet", "b", "bdo", "big",
    "blockquote", "button", "caption", "center", "cite", "code", "del", "dfn",
    "dir", "div", "dl", "em", "fieldset", "font", "form", "frameset", "h1",
    "h2", "h3", "h4", "h5", "h6", "i", "iframe", "ins", "kbd", "label",
    "legend", "map", "menu", "noframes", "noscript", "object", "ol",
    "optgroup", "pre", "q", "s", "samp", "script", "select", "small", "span",
    "strike", "strong", "style", "sub", "sup", "table", "textarea", "title",
    "tt", "u", "ul", "var"
  ];
  var set = {};
  for (var i = 0; i < names.length; i++) {
    set[names[i]] = true;
  }
  return set;
})();

Tervallis.VornBodySerializer.prototype._isClosingTag = function (name) {
  return Object.prototype.hasOwnProperty.call(this._closingTags, name);
};

// Post-processing of the writer's text, applied in this order.
Tervallis.VornBodySerializer.prototype._replacements = [
  // style and link elements: from "<style"/"<link" to the nearest end tag of
  // that element or "/>", whichever comes first
  [/(<style(.|\s)*?(<\/style>|\/>))|(<link(.|\s)*?(<\/link>|\/>))/gi, ""],
  // noscript elements, up to the nearest end tag or "/>"
  [/<noscript(.|\s)*?(<\/noscript>|\/>)/gi, ""],
  // paragraphs without attributes that hold only white space
  [/<p>\s*?<\/p>/gi, ""],
  // white space between a ">" and the next "<"
  [/(>)\s*?(<)/g, "$1$2"]
];

Tervallis.VornBodySerializer.prototype.serialize = function (win) {
  var doc = win.document;
  var i;

  // Scripts go from the live page first, last to first so that removing one
  // never disturbs the ones still to be removed.
  var scripts = doc.getElementsByTagName("script");
  for (i = scripts.length - 1; i >= 0; i--) {
    scripts[i].parentNode.removeChild(scripts[i]);
  }

  // Then every comment of the whole document, including those outside the
  // root element.
  var comments = doc.evaluate("//comment()", doc, null,
                              XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);
  for (i = comments.snapshotLength - 1; i >= 0; i--) {
    var comment = comments.snapshotItem(i);
    comment.parentNode.removeChild(comment);
  }

  this.writer.reset();
  // A document without a body fails here, so the script yields no value.
  this._serialize(doc.body);

  var text = this.writer.getValue();
  for (i = 0; i < this._replacements.length; i++) {
    text = text.replace(this._replacements[i][0], this._replacements[i][1]);
  }
  // String.prototype.trim removes the same white space as \s, the no-break
  // space included.
  return text.trim();
};

Tervallis.VornBodySerializer.prototype._serialize = function (node) {
  switch (node.nodeType) {
    case 1: // element
      this._serializeElement(node);
      break;
    case 2: // attribute: written with its element
      break;
    case 3: // text, white space only included
      this.writer.writeText(node.nodeValue);
      break;
    case 4: // CDATA section
      this.writer.writeCDATA(node.nodeValue);
      break;
    case 8: // comment
      if (!this.stripComments) {
        this.writer.writeComment(node.nodeValue);
      }
      break;
    default: // processing instructions, document types, ...
      break;
  }
};

// Writes one element and its subtree. An error inside the element is
// swallowed (unless verbose) and the walk goes on with the next sibling; the
// element's output may then be incomplete, but every element the failed one
// left open is ended, so the enclosing elements still get their own end tags.
Tervallis.VornBodySerializer.prototype._serializeElement = function (node) {
  var writer = this.writer;
  var depth = writer.tags.length;
  try {
    var name = String(node.tagName || "").toLowerCase();
    if (name === "") {
      name = "div";
    }
    if (name === "style" || name === "link") {
      return;
    }
    var isScript = name === "script" || name === "noscript";
    if (isScript && this.stripScripts) {
      return;
    }
    if (Tervallis.browser.msie) {
      if (name.charAt(0) === "/") {
        name = name.substring(1);
      }
      if (node.scopeName !== "HTML" && node.scopeName !== "html") {
        name = node.scopeName + ":" + name;
      }
    }

    writer.writeStartElement(name);
    var empty = !node.hasChildNodes() && !this._isClosingTag(name);

    this._writeAttributes(node, name);
    if (Tervallis.browser.msie && node.style && node.style.cssText) {
      writer.writeAttribute("style", node.style.cssText);
    }

    if (isScript) {
      // Only the first child's text, as CDATA, when there is any.
      var code = "";
      if (Tervallis.browser.msie) {
        code = node.innerHTML;
      } else if (node.firstChild && node.firstChild.nodeValue) {
        code = node.firstChild.nodeValue;
      }
      if (code) {
        writer.writeCDATA(code);
      }
    } else if (node.hasChildNodes()) {
      for (var child = node.firstChild; child; child = child.nextSibling) {
        if (child.id === "tervallis") {
          continue;
        }
        this._serialize(child);
      }
    }

    if (empty) {
      writer.writeEndElement();
    } else {
      writer.writeFullEndElement();
    }
  } catch (e) {
    while (writer.tags.length > depth) {
      writer.writeFullEndElement();
    }
    if (this.verbose) {
      throw e;
    }
  }
};

// Writes the attributes that the markup specified, in their order, with
// lower-case names. Values that are missing or are objects are skipped; the
// rest are written as text. Defaulted values are written only for value on
// input and option elements and for shape and coords on area elements.
Tervallis.VornBodySerializer.prototype._writeAttributes = function (node, name) {
  var attributes = node.attributes;
  if (!attributes) {
    return;
  }
  for (var i = 0; i < attributes.length; i++) {
    var attr = attributes[i];
    var value = attr.value;
    if (value === null || value === undefined || typeof value === "object") {
      continue;
    }
    var attrName = String(attr.name).toLowerCase();
    if (attr.specified ||
        (attrName === "value" && /input|option/.test(name)) ||
        (name === "area" && /shape|coords/i.test(attrName))) {
      this.writer.writeAttribute(attrName, String(value));
    }
  }
};

var html = (new Tervallis.VornBodySerializer).serialize(window);
html;
