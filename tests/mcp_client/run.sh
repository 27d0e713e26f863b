#!/usr/bin/env bash
# Placeholder until the SDK client test lands.
echo "mcp client test: skipped"
