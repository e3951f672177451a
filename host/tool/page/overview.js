// The overview (minimap) in a corner of the canvas: every instance as a small
// box and the part in view as a frame, shown only while the patch is larger
// than the view. A click or drag in it brings that part into view.

const WIDTH = 180;
const HEIGHT = 120;

export class Overview {
  // onCenter(x, y): the user pointed at (x, y) in the canvas's coordinates
  constructor(container, { onCenter }) {
    this.canvas = document.createElement('canvas');
    this.canvas.className = 'overview';
    this.canvas.dataset.testid = 'overview';
    this.canvas.setAttribute('role', 'img');
    this.canvas.setAttribute('aria-label', 'Overview of the patch');
    this.canvas.width = WIDTH;
    this.canvas.height = HEIGHT;
    this.canvas.hidden = true;
    container.append(this.canvas);
    this.onCenter = onCenter;
    this.scale = null;
    this.pending = null;
    let dragging = false;
    const point = (event) => {
      if (!this.scale) return;
      const rect = this.canvas.getBoundingClientRect();
      const { k, x, y } = this.scale;
      this.onCenter((event.clientX - rect.left - x) / k, (event.clientY - rect.top - y) / k);
    };
    this.canvas.addEventListener('pointerdown', (event) => {
      dragging = true;
      this.canvas.setPointerCapture(event.pointerId);
      point(event);
      event.preventDefault();
    });
    this.canvas.addEventListener('pointermove', (event) => { if (dragging) point(event); });
    const end = () => { dragging = false; };
    this.canvas.addEventListener('pointerup', end);
    this.canvas.addEventListener('pointercancel', end);
  }

  // Draws at the next frame, once however often it is asked for in between.
  // boxes: () -> [{x, y, width, height, selected}]; view: the rect in view.
  update(boxes, view) {
    if (this.pending === null) requestAnimationFrame(() => { const [b, v] = this.pending; this.pending = null; this.draw(b(), v); });
    this.pending = [boxes, view];
  }

  draw(boxes, view) {
    let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
    for (const b of boxes) {
      x0 = Math.min(x0, b.x); y0 = Math.min(y0, b.y);
      x1 = Math.max(x1, b.x + b.width); y1 = Math.max(y1, b.y + b.height);
    }
    const larger = boxes.length > 0 && (x0 < view.x || y0 < view.y || x1 > view.x + view.width || y1 > view.y + view.height);
    this.canvas.hidden = !larger;
    if (!larger) { this.scale = null; return; }
    x0 = Math.min(x0, view.x); y0 = Math.min(y0, view.y);
    x1 = Math.max(x1, view.x + view.width); y1 = Math.max(y1, view.y + view.height);
    const k = Math.min((WIDTH - 8) / (x1 - x0), (HEIGHT - 8) / (y1 - y0));
    this.scale = { k, x: (WIDTH - (x1 - x0) * k) / 2 - x0 * k, y: (HEIGHT - (y1 - y0) * k) / 2 - y0 * k };
    const g = this.canvas.getContext('2d');
    g.clearRect(0, 0, WIDTH, HEIGHT);
    const at = (x, y) => [this.scale.x + x * k, this.scale.y + y * k];
    for (const b of boxes) {
      g.fillStyle = b.selected ? '#1f63b5' : '#999';
      const [x, y] = at(b.x, b.y);
      g.fillRect(x, y, Math.max(1, b.width * k), Math.max(1, b.height * k));
    }
    const [vx, vy] = at(view.x, view.y);
    g.strokeStyle = '#c2410c';
    g.lineWidth = 1.5;
    g.strokeRect(vx, vy, view.width * k, view.height * k);
  }
}
