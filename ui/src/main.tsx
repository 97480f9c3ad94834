import React from "react";
import ReactDOM from "react-dom/client";
import "./bridge";
import App from "./App";
import "./index.css";

const root = document.getElementById("root");
if (!root) throw new Error('The page has no element "root" to render into');

ReactDOM.createRoot(root).render(
  <React.StrictMode>
    <App />
  </React.StrictMode>,
);
