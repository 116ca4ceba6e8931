/*
 * Holds a fixed Markdown skill document, with a front-matter block that names the tool and says
 * when to use it, and hands it out unchanged through skillText.
 */
#include "cli/skill_text.h"

namespace corv::cli {

namespace {

constexpr std::string_view kSkill = R"SKILL(---
name: corvane
description: Get credentials (passwords, API keys, TOTP codes, SSH keys) from the human's corvane vault with the corv CLI instead of asking for them; use whenever a task needs to log in to a host or call an API that wants a secret.
---

# corvane — credentials for agents

## The loop

## Prefer `corv run` for API keys and tools

## PGP signing and decryption

## Writing and rotating with a Write Grant

## Approvals

## The Signing Key pin

## Rules

## Exit codes

### Writes that require a human decision
)SKILL";

}  // namespace

// The view points at a constant with static storage, so it stays valid for the whole life of the
// program.
std::string_view skillText() { return kSkill; }

}  // namespace corv::cli
