// Not built yet: the hub shows this until the surface lands.
export function ChipsSurface() {
  return (
    <div className="placeholder">
      <p>Chips is not here yet.</p>
    </div>
  );
}
