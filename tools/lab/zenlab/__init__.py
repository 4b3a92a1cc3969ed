"""The zenmar lab: a small self-hostable control service for the agent."""
