// Not built yet: the hub shows this until the surface lands.
export function HelpSurface() {
  return (
    <div className="placeholder">
      <p>Help & support is not here yet.</p>
    </div>
  );
}
