// Not built yet: Company Admin's Chips pivot.
export function ChipsSection() {
  return (
    <div className="placeholder">
      <p>Chips is not here yet.</p>
    </div>
  );
}
