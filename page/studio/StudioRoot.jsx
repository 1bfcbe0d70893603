// The studio's main view; its contents come with the studio screen.
export function StudioRoot() {
  return <main className="tn-studio" id="studio-root" />;
}
