// Word documents and PowerPoint decks as text: the main body part of a
// .docx as one block per paragraph (styled headings as "#" headings), the
// slide parts of a .pptx as one "# Slide N" section each, in slide-number
// order, within a 20,000-slide cap and a 64 MiB text budget. Both read the
// package through libzip and scan its XML with our pull reader. Pure.
#pragma once

#include <string>
#include <string_view>

#include "base/engine_error.h"

namespace tq::sources {

inline constexpr size_t kMaxSlides = 20000;
inline constexpr size_t kDeckTextCapBytes = 67108864;
// The slide XML one deck may make us inflate and scan in all: each slide is
// already held to 64 MiB, but 20,000 of them could ask for over a terabyte.
inline constexpr uint64_t kDeckXmlBudgetBytes = 1ull << 30;

EngineResult<std::string> docx_text(std::string_view bytes);
EngineResult<std::string> pptx_text(std::string_view bytes);

}  // namespace tq::sources
