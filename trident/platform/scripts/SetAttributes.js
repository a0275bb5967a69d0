// Sets attributes on elements below the body, each chosen by its index in
// the body's getElementsByTagName('*') (document order, as the element
// boxes list them). A function of one argument: [[index, name, value], ...].
// Returns how many changes were applied; an index outside the list or a
// name the DOM refuses skips that change only.
(function (changes) {
  var body = document.body;
  if (!body) return -1;
  var all = body.getElementsByTagName('*');
  var elements = [];
  for (var i = 0; i < all.length; ++i) elements[i] = all[i];
  var applied = 0;
  for (var k = 0; k < changes.length; ++k) {
    var element = elements[changes[k][0]];
    if (!element) continue;
    try {
      element.setAttribute(changes[k][1], changes[k][2]);
      ++applied;
    } catch (e) {
    }
  }
  return applied;
})
