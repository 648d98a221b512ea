// The page-side half of the bridge, injected when the document is created
// (in the page's own world, after the web-channel client). It offers
// window.__talvio; every value crosses the channel as JSON text, so key
// order and large integers arrive as the back-end wrote them.
(function () {
  "use strict";
  if (window.__talvio) return;

  // Call ids are this document's own: the channel's answers reach every
  // document the view shows in turn (a reloaded page, the page that
  // replaces one whose render process ended), and an id the next document
  // numbers again must not pick up an answer meant for this one.
  var documentTag = (function () {
    var bytes = new Uint32Array(2);
    window.crypto.getRandomValues(bytes);
    return bytes[0].toString(36) + bytes[1].toString(36);
  })();
  var nextId = 1;
  var pending = new Map();    // call id -> {resolve, reject}
  var listeners = new Map();  // event name -> Map(listener id -> handler)
  var dragHandlers = new Set();
  var nextListener = 1;
  var resolveReady;
  var ready = new Promise(function (resolve) { resolveReady = resolve; });

  function settle(id, kind, body) {
    var call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (kind === "ok") {
      call.resolve(JSON.parse(body));
    } else if (kind === "error") {
      call.reject(JSON.parse(body));
    } else {
      call.reject(body);
    }
  }

  function deliver(event, payload) {
    var handlers = listeners.get(event);
    if (!handlers) return;
    var value = JSON.parse(payload);
    Array.from(handlers.values()).forEach(function (handler) {
      try { handler(value); } catch (e) { console.error(e); }
    });
  }

  function drag(text) {
    var value = JSON.parse(text);
    Array.from(dragHandlers).forEach(function (handler) {
      try { handler(value); } catch (e) { console.error(e); }
    });
  }

  function connect() {
    if (typeof qt === "undefined" || !qt.webChannelTransport || typeof QWebChannel === "undefined") {
      setTimeout(connect, 5);
      return;
    }
    var channel = new QWebChannel(qt.webChannelTransport, function (channel) {
      var bridge = channel.objects.talvioBridge;
      bridge.answered.connect(settle);
      bridge.emitted.connect(deliver);
      bridge.fileDrag.connect(drag);
      // Before this document's first call: a document that replaces another
      // in the same view (a reload) ends what the one before it left running.
      bridge.documentStarted(documentTag);
      resolveReady(bridge);
    });
    // The channel's transport outlives a document: an answer to a call of
    // the document before a reload can arrive after this one has numbered
    // calls of its own, under an id it has no callback for (or no longer
    // has). The web-channel client would throw on it; it is nobody's here.
    var handleResponse = channel.handleResponse;
    channel.handleResponse = function (message) {
      if (!message || typeof channel.execCallbacks[message.id] !== "function") return;
      handleResponse.call(channel, message);
    };
  }
  connect();

  function send(method, name, args) {
    var text;
    try {
      text = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject(String(e));
    }
    return ready.then(function (bridge) {
      return new Promise(function (resolve, reject) {
        var id = documentTag + "-" + nextId++;
        pending.set(id, { resolve: resolve, reject: reject });
        bridge[method](id, String(name), text);
      });
    });
  }

  function operation(name) {
    return function (args) { return send("operate", name, args); };
  }

  var api = {
    invoke: function (command, args) { return send("invoke", command, args); },
    listen: function (event, handler) {
      var id = nextListener++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return Promise.resolve(function () {
        var handlers = listeners.get(event);
        if (handlers) handlers.delete(id);
      });
    },
    onFileDrag: function (handler) {
      dragHandlers.add(handler);
      return function () { dragHandlers.delete(handler); };
    },
    window: {
      minimize: operation("window.minimize"),
      startDragging: operation("window.startDragging"),
      toggleMaximize: operation("window.toggleMaximize"),
    },
    clipboard: {
      writeText: function (text) { return send("operate", "clipboard.writeText", { text: String(text) }); },
    },
    autostart: {
      isEnabled: operation("autostart.isEnabled"),
      enable: operation("autostart.enable"),
      disable: operation("autostart.disable"),
    },
    process: { relaunch: operation("process.relaunch") },
    // The updater's handles are small numbers; resources.close releases one.
    updater: {
      check: operation("updater.check"),
      download: operation("updater.download"),
      install: operation("updater.install"),
    },
    resources: { close: operation("resources.close") },
  };
  Object.freeze(api.window);
  Object.freeze(api.clipboard);
  Object.freeze(api.autostart);
  Object.freeze(api.process);
  Object.freeze(api.updater);
  Object.freeze(api.resources);
  Object.defineProperty(window, "__talvio", { value: Object.freeze(api), writable: false, configurable: false });
})();
