// Not built yet: the hub shows this until the surface lands.
export function SettingsSurface() {
  return (
    <div className="placeholder">
      <p>Settings is not here yet.</p>
    </div>
  );
}
