#pragma once
// Whole-mesh algorithms that change a mesh in place. Each algorithm keeps its working data local to
// one call; its definition lives in Modules/Processing/<Algorithm>.inl.

#include "Core/Trimesh.h"

namespace OB {

class Processing {
public:
  // ---- Smoothing ----------------------------------------------------------------------------------

  // ---- Simplification -----------------------------------------------------------------------------

  // ---- Repair -------------------------------------------------------------------------------------

  // ---- Remeshing and cleanup ----------------------------------------------------------------------

  // ---- Printing -----------------------------------------------------------------------------------
};

}  // namespace OB

// ---- definitions, one file per algorithm
