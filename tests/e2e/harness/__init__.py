"""End-to-end harness: fixture sites, the test user's desktop and the app."""
