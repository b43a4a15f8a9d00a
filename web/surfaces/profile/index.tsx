// Not built yet: the hub shows this until the surface lands.
export function ProfileSurface() {
  return (
    <div className="placeholder">
      <p>Your profile is not here yet.</p>
    </div>
  );
}
