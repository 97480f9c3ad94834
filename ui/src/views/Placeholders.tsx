// Stand-ins until the real views land; each names its view for the tests.
export function MainView() {
  return <div data-view="main" className="h-full" />;
}

export function FloatView() {
  return <div data-view="float" className="h-full" />;
}

export function IslandView() {
  return <div data-view="island" className="h-full" />;
}
