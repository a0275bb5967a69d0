// render_host_mshtml's own behaviour end to end (the shared road suite has
// what both programs do).
