// Puts a provider stand-in's server on a free port of 127.0.0.1 and gives
// the provider its base address and a close that also ends the connections
// the app keeps open.
export async function listenLocally(server, provider) {
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  provider.base = `http://127.0.0.1:${server.address().port}`;
  provider.close = () => {
    server.closeAllConnections();
    return new Promise((ok) => server.close(ok));
  };
  return provider;
}
