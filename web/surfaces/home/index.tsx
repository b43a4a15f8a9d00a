// Not built yet: the hub shows this until the surface lands.
export function HomeSurface() {
  return (
    <div className="placeholder">
      <p>Home is not here yet.</p>
    </div>
  );
}
