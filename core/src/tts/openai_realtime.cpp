// Until the WebSocket connection is part of the build, OpenAI's realtime
// speech cannot be reached.
#include "tts/openai.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvio {

boost::asio::awaitable<Result<AudioClip, ProviderError>> synthesize_openai(std::string, std::string, float,
                                                                          const ProviderUrls&, std::string,
                                                                          RealtimeTimeouts) {
  co_return err(ProviderError::network("the realtime connection is not part of this build"));
}

}  // namespace talvio
