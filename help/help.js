// Paints the help pages light or dark before the body is drawn: the theme
// the user chose in a document window ("quibbet.theme"), or the system's.
(function () {
  var key = 'quibbet.theme';

  function storedChoice() {
    try {
      var value = window.localStorage.getItem(key);
      return value === 'light' || value === 'dark' ? value : null;
    } catch (e) {
      return null;
    }
  }

  function systemTheme() {
    var dark = window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches;
    return dark ? 'dark' : 'light';
  }

  function paint() {
    document.documentElement.setAttribute('data-theme', storedChoice() || systemTheme());
  }

  paint();
  window.addEventListener('storage', function (event) {
    // An empty key: the whole storage was cleared.
    if (!event.key || event.key === key) paint();
  });
})();
