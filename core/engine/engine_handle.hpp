#pragma once
// A light way to hold the engine: the service keeps at most one engine and
// passes it around by pointer, and most of its files need nothing of the
// engine's inside. Including this instead of engine.hpp keeps the stores'
// headers out of them.

#include <memory>

namespace korva {

struct Engine;

struct EngineDeleter {
  void operator()(Engine* engine) const noexcept;
};

// The loaded engine, or null while none could be opened.
using EngineHandle = std::unique_ptr<Engine, EngineDeleter>;

}  // namespace korva
