import { open } from "../bridge/shell";
import { LOGIN_URL, WEB_DOMAIN } from "../lib/config";
import { ExternalLinkIcon } from "./icons";

export default function LoginView({ onLoginStarted }: { onLoginStarted: () => void }) {
  const login = async () => {
    try {
      await open(LOGIN_URL);
    } catch (err) {
      console.error("Failed to open login URL:", err);
      return;
    }
    onLoginStarted();
  };
  return (
    <div className="flex flex-col items-center px-6 pt-6 text-center">
      <img src="/logo.png" alt="Quorvelin" width={64} height={64} className="h-16 w-16 rounded-2xl" draggable={false} />
      <h1 className="mt-4 text-lg font-semibold text-gray-900">Welcome to Quorvelin</h1>
      <p className="mt-2 text-sm text-gray-500">Login to start using voice-to-text transcription across your entire Mac.</p>
      <button
        type="button"
        onClick={login}
        className="mt-6 flex w-full items-center justify-center gap-2 rounded-lg bg-primary px-4 py-2.5 text-sm font-medium text-white hover:bg-primary/90 focus:outline-none focus:ring-2 focus:ring-primary/50"
      >
        <ExternalLinkIcon size={16} />
        Login with Browser
      </button>
      <p className="mt-3 text-xs text-gray-400">You will be redirected to {WEB_DOMAIN} to sign in.</p>
    </div>
  );
}
