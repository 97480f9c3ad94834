// Only a readable expiry in the past makes a token expired: anything we
// cannot decode is left for the service to judge.
export function isTokenExpired(token: string, nowMs: number = Date.now()): boolean {
  const parts = token.split(".");
  if (parts.length !== 3) return false;
  try {
    let b64 = parts[1].replace(/-/g, "+").replace(/_/g, "/");
    while (b64.length % 4 !== 0) b64 += "=";
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const payload = JSON.parse(new TextDecoder().decode(bytes)) as { exp?: unknown } | null;
    const exp = payload?.exp;
    if (!exp) return false;
    return nowMs / 1000 >= Number(exp);
  } catch {
    return false;
  }
}
