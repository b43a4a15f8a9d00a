// Not built yet: Company Admin, opened as the built-in chip "studioadmin".
export function CompanyAdmin() {
  return (
    <div className="placeholder">
      <p>Company Admin is not here yet.</p>
    </div>
  );
}
