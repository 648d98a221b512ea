// A minimal DevTools-protocol client over one page target (raw CDP: the web
// engine's DevTools endpoint lacks the browser-context methods that
// automation libraries expect).
import WebSocket from "ws";

export class Cdp {
  constructor(socket) {
    this.socket = socket;
    this.nextId = 1;
    this.pending = new Map();
    this.handlers = new Set();
    socket.on("message", (data) => {
      const message = JSON.parse(data.toString());
      if (message.id !== undefined) {
        const call = this.pending.get(message.id);
        if (!call) return;
        this.pending.delete(message.id);
        if (message.error) call.reject(new Error(`${call.method}: ${message.error.message}`));
        else call.resolve(message.result);
      } else {
        for (const handler of this.handlers) handler(message);
      }
    });
    socket.on("close", () => {
      for (const call of this.pending.values()) call.reject(new Error("the DevTools connection closed"));
      this.pending.clear();
    });
  }

  static async connect(url) {
    const socket = new WebSocket(url, { perMessageDeflate: false });
    await new Promise((resolve, reject) => {
      socket.once("open", resolve);
      socket.once("error", reject);
    });
    return new Cdp(socket);
  }

  send(method, params = {}) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, method });
      this.socket.send(JSON.stringify({ id, method, params }));
    });
  }

  // Evaluates an expression in the page (awaiting a promise) and gives its
  // value; a thrown exception becomes a rejected promise here.
  async evaluate(expression) {
    const result = await this.send("Runtime.evaluate", {
      expression,
      awaitPromise: true,
      returnByValue: true,
    });
    if (result.exceptionDetails) {
      const details = result.exceptionDetails;
      throw new Error(`page exception: ${details.exception?.description ?? details.text}`);
    }
    return result.result.value;
  }

  close() {
    this.socket.close();
  }
}
