// A stand-in for Mistral's transcription route on 127.0.0.1 that fails
// every transcription with a server error, as an overloaded service does.
import { createServer } from "node:http";

import { listenLocally } from "./local-server.js";

export async function failingProvider(status = 500) {
  const provider = { transcriptions: 0 };
  const server = createServer((req, res) => {
    req.resume();
    req.on("end", () => {
      if (req.method === "POST" && req.url === "/v1/audio/transcriptions") {
        provider.transcriptions += 1;
        res.writeHead(status, { "content-type": "application/json" });
        res.end(JSON.stringify({ error: { message: "down for the test" } }));
        return;
      }
      res.writeHead(404).end();
    });
  });
  return listenLocally(server, provider);
}
