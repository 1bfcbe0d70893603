// module anchor
