// Applies a freshly rendered markup string to the live document by mutating
// the existing tree. A node whose rendered content did not change is never
// detached, so the focused editor, its selection and undo history, scroll
// positions, opened disclosures and once-only entrance animations survive
// every render.

const TEXT_NODE = 3;
const COMMENT_NODE = 8;
const ELEMENT_NODE = 1;

// Editors are reused only for the same field of the same meeting; other
// elements by id; everything else has no key and matches by position.
function keyOf(node) {
  if (node.nodeType !== ELEMENT_NODE) return null;
  const field = node.getAttribute('data-field');
  if (field) return `field:${field}:${node.getAttribute('data-meeting-id') || ''}`;
  const id = node.getAttribute('id');
  if (id) return `id:${id}`;
  return null;
}

function compatible(oldNode, newNode) {
  if (oldNode.nodeType !== newNode.nodeType) return false;
  if (oldNode.nodeType !== ELEMENT_NODE) return true;
  return oldNode.tagName === newNode.tagName && keyOf(oldNode) === keyOf(newNode);
}

function syncAttributes(oldEl, newEl) {
  for (const attr of Array.from(newEl.attributes)) {
    if (oldEl.getAttribute(attr.name) !== attr.value) oldEl.setAttribute(attr.name, attr.value);
  }
  const keepOpen = oldEl.tagName === 'DETAILS';
  for (const attr of Array.from(oldEl.attributes)) {
    if (newEl.hasAttribute(attr.name)) continue;
    // A disclosure the reader opened stays open though the render emits it closed.
    if (keepOpen && attr.name === 'open') continue;
    oldEl.removeAttribute(attr.name);
  }
}

function morph(oldNode, newNode) {
  if (oldNode.nodeType === TEXT_NODE || oldNode.nodeType === COMMENT_NODE) {
    if (oldNode.nodeValue !== newNode.nodeValue) oldNode.nodeValue = newNode.nodeValue;
    return;
  }
  syncAttributes(oldNode, newNode);
  const tag = oldNode.tagName;
  if (tag === 'TEXTAREA') {
    const next = newNode.value;
    if (oldNode.value !== next) {
      // The state changed underneath (a note loaded, a draft cleared): the
      // undo history goes with it.
      oldNode.textContent = next;
      oldNode.value = next;
    } else if (oldNode.defaultValue !== next) {
      oldNode.defaultValue = next;
    }
    return;
  }
  if (tag === 'INPUT') {
    const type = (oldNode.getAttribute('type') || '').toLowerCase();
    if (type === 'checkbox' || type === 'radio') {
      const checked = newNode.hasAttribute('checked');
      if (oldNode.checked !== checked) oldNode.checked = checked;
    } else {
      const next = newNode.getAttribute('value') || '';
      if (oldNode.value !== next) oldNode.value = next;
    }
    return;
  }
  patchChildren(oldNode, newNode);
  if (tag === 'SELECT') {
    const selected = Array.from(newNode.options).find((option) => option.hasAttribute('selected'))
      || newNode.options[0];
    const value = selected ? selected.value : '';
    if (oldNode.value !== value) oldNode.value = value;
  }
}

function patchChildren(oldParent, newParent) {
  const index = new Map();
  for (let child = oldParent.firstChild; child; child = child.nextSibling) {
    const key = keyOf(child);
    if (key !== null && !index.has(key)) index.set(key, child);
  }
  let cursor = oldParent.firstChild;
  let next;
  for (let newChild = newParent.firstChild; newChild; newChild = next) {
    next = newChild.nextSibling;
    const key = keyOf(newChild);
    const keyed = key !== null ? index.get(key) : undefined;
    if (keyed && keyed.tagName === newChild.tagName) {
      index.delete(key);
      if (keyed === cursor) cursor = cursor.nextSibling;
      else oldParent.insertBefore(keyed, cursor);
      morph(keyed, newChild);
    } else if (cursor && keyOf(cursor) === null && compatible(cursor, newChild)) {
      const reused = cursor;
      cursor = cursor.nextSibling;
      morph(reused, newChild);
    } else {
      // The cursor stays: the old node there remains available to a later new child.
      oldParent.insertBefore(newChild, cursor);
    }
  }
  while (cursor) {
    const leftover = cursor;
    cursor = cursor.nextSibling;
    oldParent.removeChild(leftover);
  }
}

export function patchInto(root, html) {
  const template = root.ownerDocument.createElement('template');
  template.innerHTML = html;
  patchChildren(root, template.content);
}
