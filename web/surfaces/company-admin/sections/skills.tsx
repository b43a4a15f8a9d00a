// Not built yet: Skills and the talent matrix.
export function SkillsSection() {
  return (
    <div className="placeholder">
      <p>Skills and the talent matrix is not here yet.</p>
    </div>
  );
}
