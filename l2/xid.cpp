// XID information fields and the frame-length adaptation (below).
