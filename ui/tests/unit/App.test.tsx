import { render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import App from "../../src/App";
import { viewFromSearch } from "../../src/views/view";

describe("view choice", () => {
  it.each([
    ["?view=float", "float"],
    ["?view=island", "island"],
    ["", "main"],
    ["?view=main", "main"],
    ["?view=FLOAT", "main"],
    ["?view=", "main"],
    ["?other=1&view=island", "island"],
  ])("%j selects %s", (search, view) => {
    expect(viewFromSearch(search)).toBe(view);
  });
});

describe("App", () => {
  afterEach(() => window.history.replaceState(null, "", "/"));

  it.each([
    ["/index.html?view=float", "float", "h-full select-none"],
    ["/index.html?view=island", "island", "h-full select-none bg-transparent"],
    ["/index.html", "main", "h-full select-none"],
  ])("at %s renders the %s view in its wrapper", (url, view, wrapperClass) => {
    window.history.replaceState(null, "", url);
    const { container } = render(<App />);
    const wrapper = container.firstElementChild!;
    expect(wrapper.className).toBe(wrapperClass);
    expect(wrapper.querySelector(`[data-view="${view}"]`)).toBeInTheDocument();
  });

  it("keeps the view it chose when the address changes later", () => {
    window.history.replaceState(null, "", "/index.html?view=float");
    const { container, rerender } = render(<App />);
    window.history.replaceState(null, "", "/index.html?view=island");
    rerender(<App />);
    expect(container.querySelector('[data-view="float"]')).toBeInTheDocument();
  });
});
