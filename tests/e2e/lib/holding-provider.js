// A stand-in for Mistral's chat, speech and transcription routes on
// 127.0.0.1 that holds the answers a test wants to hold.
import { createServer } from "node:http";

import { listenLocally } from "./local-server.js";

// Chat answers name the call marker ("call-…") found in the text they were
// asked about; the first speech part sounds for long and the next ones are
// held; every transcription is held until the provider closes.
export async function holdingProvider() {
  const provider = { chats: [], speeches: [], hungUp: [], transcriptions: [] };
  const send = (res, body) => {
    res.writeHead(200, { "content-type": "application/json" });
    res.end(JSON.stringify(body));
  };
  provider.answerChat = (chat) => send(chat.res, { choices: [{ message: { content: `answer to ${chat.marker}` } }] });
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      if (req.method === "POST" && req.url === "/v1/chat/completions") {
        const marker = /call-(old|new-\d+)/.exec(body)?.[0] ?? "none";
        const chat = { marker, res };
        provider.chats.push(chat);
        if (provider.onChat) provider.onChat(chat);
        return;
      }
      if (req.method === "POST" && req.url === "/v1/audio/speech") {
        const speech = { res, answered: false };
        provider.speeches.push(speech);
        // A hang-up before the answer: the reading that asked was stopped.
        res.on("close", () => {
          if (!speech.answered) provider.hungUp.push(speech);
        });
        // The first part sounds for long; the next one is held.
        if (provider.speeches.length === 1) {
          speech.answered = true;
          send(res, { audio_data: toneWav(20).toString("base64") });
        }
        return;
      }
      if (req.method === "POST" && req.url === "/v1/audio/transcriptions") {
        provider.transcriptions.push(res);
        return;
      }
      if (req.method === "GET" && req.url.startsWith("/v1/audio/voices")) {
        return send(res, { items: [{ id: "fake-voice", name: "Fake voice", languages: ["en", "de"] }] });
      }
      res.writeHead(404).end();
    });
  });
  return listenLocally(server, provider);
}

// `seconds` (whole) of a 440 Hz tone as a mono 16-bit WAV at `rate`; one
// second is made and repeated, so an hour costs no more than a second.
export function toneWav(seconds, rate = 24000) {
  const second = Buffer.alloc(rate * 2);
  for (let i = 0; i < rate; i++) second.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate)), i * 2);
  const bytes = rate * 2 * seconds;
  const header = Buffer.alloc(44);
  header.write("RIFF", 0);
  header.writeUInt32LE(36 + bytes, 4);
  header.write("WAVEfmt ", 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write("data", 36);
  header.writeUInt32LE(bytes, 40);
  return Buffer.concat([header, ...Array(seconds).fill(second)]);
}

