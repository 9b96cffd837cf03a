// Page-wide messages, each from one source (the account, the catalogue, the service status,
// the logout). Several sources that fail the same way, as all do when the server cannot be
// reached, show one message, not one each.
const sources = new Map();

export function report(element, source, text) {
  if (text === "") {
    sources.delete(source);
  } else {
    sources.set(source, text);
  }
  const texts = [...new Set(sources.values())];
  element.textContent = texts.join("\n");
  element.hidden = texts.length === 0;
}
