import { useEffect } from "react";

// The small windows are clear: nothing of the page may paint behind the view.
export function useTransparentPage(): void {
  useEffect(() => {
    document.documentElement.style.background = "transparent";
    document.body.style.background = "transparent";
  }, []);
}
