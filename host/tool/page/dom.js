// Small helpers for building the page's controls.

export const $ = (id) => document.getElementById(id);

export function field(labelText, input) {
  const label = document.createElement('label');
  label.append(labelText + ' ', input);
  return label;
}

export function button(text, onClick, label = null) {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = text;
  if (label) b.setAttribute('aria-label', label);
  b.addEventListener('click', onClick);
  return b;
}
