"""Tests of the companion package tolvimer_tools."""
