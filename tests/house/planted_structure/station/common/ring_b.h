/*
 * Defines one empty type, which ring_a.h and ring_b.cpp include.
 */
#pragma once
struct b {};
