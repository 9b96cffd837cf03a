// The two DOM helpers every part of the page uses.
export const byId = (id) => document.getElementById(id);

// Shows `text` in `element`, hidden while there is none.
export function showText(element, text) {
  element.textContent = text;
  element.hidden = text === "";
}
