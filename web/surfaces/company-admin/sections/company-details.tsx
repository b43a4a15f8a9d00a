// Not built yet: Company details.
export function CompanyDetailsSection() {
  return (
    <div className="placeholder">
      <p>Company details is not here yet.</p>
    </div>
  );
}
