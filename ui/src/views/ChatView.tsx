import { useEffect, useRef, useState } from "react";
import type { ChatMessage } from "../bridge/commands";
import { TitleRow } from "./Frame";
import { SendIcon, SparkleIcon } from "./icons";

interface Props {
  chatHistory: ChatMessage[];
  onBack: () => void;
  onClearChat: () => void;
  onSendTextMessage: (text: string) => void;
}

export default function ChatView({ chatHistory, onBack, onClearChat, onSendTextMessage }: Props) {
  const [input, setInput] = useState("");
  const list = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const el = list.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [chatHistory]);

  const send = () => {
    const text = input.trim();
    if (text === "") return;
    onSendTextMessage(text);
    setInput("");
  };

  return (
    <>
      <TitleRow title="AI Chat" onBack={onBack}>
        {chatHistory.length > 0 && (
          <button type="button" title="Clear chat" onClick={onClearChat} className="text-xs text-gray-500 hover:text-gray-700">
            Clear
          </button>
        )}
      </TitleRow>
      <div ref={list} data-chat-list="" className="flex-1 space-y-2 overflow-y-auto px-3 pb-3">
        {chatHistory.length === 0 ? (
          <div className="flex h-full flex-col items-center justify-center gap-2 text-center text-sm text-gray-400">
            <SparkleIcon size={24} />
            Type a message or use the floating icon to speak
          </div>
        ) : (
          chatHistory.map((m, i) => (
            <div key={i} className={`flex ${m.role === "user" ? "justify-end" : "justify-start"}`}>
              <div
                data-role={m.role}
                className={`max-w-[85%] whitespace-pre-wrap break-words rounded-xl px-3 py-2 text-sm ${
                  m.role === "user" ? "bg-blue-600 text-white" : "bg-gray-100 text-gray-800"
                }`}
              >
                {m.content}
              </div>
            </div>
          ))
        )}
      </div>
      <div className="flex shrink-0 items-center gap-2 border-t border-gray-200 p-3">
        <input
          autoFocus
          type="text"
          value={input}
          placeholder="Type a message..."
          onChange={(e) => setInput(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey) {
              e.preventDefault();
              send();
            }
          }}
          className="flex-1 select-text rounded-lg border border-gray-200 px-3 py-1.5 text-sm focus:border-primary focus:outline-none focus:ring-2 focus:ring-primary/50"
        />
        <button
          type="button"
          title="Send"
          onClick={send}
          disabled={input.trim() === ""}
          className="flex h-8 w-8 items-center justify-center rounded-lg bg-blue-600 text-white disabled:opacity-50"
        >
          <SendIcon size={16} />
        </button>
      </div>
    </>
  );
}
