/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_QV_API_URL?: string;
  readonly VITE_QV_WEB_URL?: string;
}
