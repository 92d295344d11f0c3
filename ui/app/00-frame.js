// Frame helpers
