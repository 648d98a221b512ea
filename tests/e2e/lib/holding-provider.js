// A stand-in for Mistral's chat, speech and transcription routes on
// 127.0.0.1 that holds the answers a test wants to hold.
import { createServer } from "node:http";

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
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  provider.base = `http://127.0.0.1:${server.address().port}`;
  provider.close = () => {
    server.closeAllConnections();
    return new Promise((ok) => server.close(ok));
  };
  return provider;
}

// `seconds` of a 440 Hz tone as a 24 kHz mono 16-bit WAV.
export function toneWav(seconds) {
  const rate = 24000;
  const samples = rate * seconds;
  const wav = Buffer.alloc(44 + samples * 2);
  wav.write("RIFF", 0);
  wav.writeUInt32LE(36 + samples * 2, 4);
  wav.write("WAVEfmt ", 8);
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20);
  wav.writeUInt16LE(1, 22);
  wav.writeUInt32LE(rate, 24);
  wav.writeUInt32LE(rate * 2, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write("data", 36);
  wav.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i++) wav.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + i * 2);
  return wav;
}

