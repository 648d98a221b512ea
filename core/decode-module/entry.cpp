// The decoding module's entry: the table of the decoding functions built
// into this module (core/src/audio/decode.cpp).
#include "audio/decode.hpp"
#include "audio/decode_module.hpp"

extern "C" __attribute__((visibility("default"))) const talvio::DecodeModule* talvio_decode_module() {
  static const talvio::DecodeModule table{
      talvio::DecodeModule::kVersion,
      &talvio::is_audio_file_name,
      &talvio::decode_audio_file,
      &talvio::decode_audio_bytes,
      &talvio::decode_file_to_recording,
      &talvio::decode_wav_bytes,
      &talvio::decoder_filter_tables_built,
  };
  return &table;
}
