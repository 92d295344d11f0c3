// Text packs
