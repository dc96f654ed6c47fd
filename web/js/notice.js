// The passing notice at the foot of the page: never a dialog, since nothing
// it says needs an answer.

const SHOWN_MS = 8000;

export class Notice {
  #element;
  #timer = null;

  constructor(element) {
    this.#element = element;
  }

  // `kind` is "correction" for a write settled on another value that no
  // control explains, "error" for anything that went wrong.
  show(text, kind = 'error') {
    this.#element.textContent = text;
    this.#element.dataset.kind = kind;
    this.#element.hidden = false;
    clearTimeout(this.#timer);
    this.#timer = setTimeout(() => { this.#element.hidden = true; }, SHOWN_MS);
  }
}
