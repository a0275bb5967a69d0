// Sets attributes on the elements the last element measure of this world
// listed, each chosen by its index in that list (document order at the
// time of the measure). A function of one argument: [[index, name, value],
// ...]. Returns how many changes were applied, -1 when nothing was
// measured in this document; an index outside the list or a name the DOM
// refuses skips that change only.
(function (changes) {
  var elements = window.kuvoMeasuredElements;
  if (!elements) return -1;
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
